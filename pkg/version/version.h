// The build record of tarnix-apiserver.
#pragma once

#include <string>

namespace tarnix::version {

// Filled from the build; fields the build does not set keep "v0.0.0-master" / "unknown".
struct Info {
  std::string GitVersion;
  std::string GitCommit;
  std::string GitTreeState;
  std::string BuildDate;
  std::string ToolchainVersion;
  std::string Compiler;
  std::string Platform;

  // One line: version.Info{GitVersion:"...", GitCommit:"...", ...} (values quoted and escaped).
  std::string String() const;
};

Info Get();

}  // namespace tarnix::version
