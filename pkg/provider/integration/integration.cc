#include "pkg/provider/integration/integration.h"

#include "pkg/constants/constants.h"

namespace tarnix::provider::integration {

Options NewOptions() {
  Options o;
  o.Vorlan.Server = constants::kDefaultVorlanServer;
  o.Vorlan.IngressServer = constants::kDefaultVorlanIngressServer;
  return o;
}

}  // namespace tarnix::provider::integration
