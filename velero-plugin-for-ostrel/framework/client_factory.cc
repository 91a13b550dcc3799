/*
 * Turns the process environment and the user's JSON settings into a namespace and API connection
 * settings. The factory settles the namespace once, in its constructor, while each
 * KubeClientConfig call loads the connection settings afresh.
 */
#include "velero-plugin-for-ostrel/framework/client_factory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::framework {

nlohmann::json ReadClientConfig() {
  const char* home = std::getenv("HOME");
  const std::string path = std::string(home != nullptr ? home : "") + "/.config/velero/config.json";
  struct stat st;
  // Only ENOENT counts as a missing file. Another stat failure, such as a denied folder, goes on
  // to the open below, which throws.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read " + path + ": " + std::strerror(errno));
  // Parsing with exceptions off yields a discarded value on bad syntax, so an empty file, broken
  // JSON and a top-level array all end in the same error.
  nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    throw std::runtime_error("decode " + path + ": not a JSON object");
  }
  return config;
}

ClientFactory::ClientFactory(std::string base_name, const nlohmann::json& client_config)
    : base_name_(std::move(base_name)) {
  const char* env = std::getenv("VELERO_NAMESPACE");
  namespace_ = env != nullptr ? env : "";
  if (client_config.is_object()) {
    auto it = client_config.find("namespace");
    // A namespace of another type, or an empty one, leaves the environment's value in place.
    if (it != client_config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      namespace_ = it->get<std::string>();
    }
  }
  if (namespace_.empty()) namespace_ = "velero";
}

RestConfig ClientFactory::KubeClientConfig() const {
  RestConfig config = LoadRestConfig();
  config.user_agent = base_name_ + "/v1 (linux/amd64)";
  return config;
}

}  // namespace ostrel::framework
