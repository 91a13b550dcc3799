// Whether an unstructured item decodes into the batch/v1 CronJob type of the Kubernetes API.
//
// The action edits a CronJob's job template in place on its JSON, so that fields the type lacks
// survive the restore; it first makes sure that the fields the type knows hold values of their
// types, as decoding into the type would. Fields the type lacks are ignored, null counts as absent.
// Checked down to the pod template: every field of the CronJob, its spec, job template, job spec
// and their object metadata, the scalar and list fields of the pod spec and of its containers;
// deeper structures (volumes, probes, affinity, security contexts, ...) only have to be objects or
// lists of objects. Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrel::restore {

// Throws std::runtime_error naming the first field whose value does not fit, as
// "json: cannot unmarshal <JSON kind> into Go struct field CronJob.<path> of type <type>".
void CheckCronJobDecodes(const nlohmann::json& item);

// The JSON kind of a value as decoding errors name it ("string", "bool", "number", "array",
// "object", "null").
const char* JsonKind(const nlohmann::json& v);

}  // namespace ostrel::restore
