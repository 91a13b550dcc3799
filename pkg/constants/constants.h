// Names and built-in values shared by the packages of tarnix-apiserver.
#pragma once

namespace tarnix::constants {

// In-cluster service addresses used when neither the configuration file nor a flag names one.
inline constexpr char kDefaultVorlanServer[] = "vorlan-apiserver.vorlan-system.svc:80";
inline constexpr char kDefaultVorlanIngressServer[] = "vorlan-ingress.vorlan-system.svc:80";

// Process environment read by the member-cluster clients.
inline constexpr char kVorlanIngressEnv[] = "VORLAN-INGRESS";
inline constexpr char kVorlanIngressQPSEnv[] = "VORLAN-INGRESS-QPS";
inline constexpr char kVorlanIngressBurstEnv[] = "VORLAN-INGRESS-BURST";

// Configuration file: base name, directories searched in order (the working directory last) and
// the prefix of the environment variables that override its keys.
inline constexpr char kConfigName[] = "tarnix";
inline constexpr char kConfigSystemDir[] = "/etc/tarnix";
inline constexpr char kConfigEnvPrefix[] = "TARNIX";

// Static API description files, relative to the working directory.
inline constexpr char kSwaggerDir[] = "api/assets/swagger/v1alpha1";
inline constexpr char kSwaggerRoute[] = "/swagger/";

}  // namespace tarnix::constants
