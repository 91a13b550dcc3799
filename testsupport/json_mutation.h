// Deterministic random edits of a JSON text, for the tests that drive a decoder with mutated
// inputs: each call makes 1 to max_edits edits, each one of: delete up to 8 bytes, overwrite a byte,
// insert one of `fragments`, or replace the value after a colon with one of `fragments`. The same
// generator state gives the same edits. No state of its own; thread-compatible.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string>

namespace tarnix::testsupport {

inline std::string MutateJson(std::string text, std::mt19937& random, std::span<const char* const> fragments,
                              int max_edits) {
  int edits = 1 + static_cast<int>(random() % max_edits);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    std::size_t at = random() % text.size();
    switch (random() % 4) {
      case 0: text.erase(at, 1 + random() % 8); break;
      case 1: text[at] = static_cast<char>(random() % 256); break;
      case 2: text.insert(at, fragments[random() % fragments.size()]); break;
      default: {
        // Replace a value after a colon with one of the fragments.
        std::size_t colon = text.find(':', at);
        std::size_t end = colon == std::string::npos ? colon : text.find_first_of(",}", colon);
        if (end != std::string::npos) text.replace(colon + 1, end - colon - 1, fragments[random() % fragments.size()]);
      }
    }
  }
  return text;
}

}  // namespace tarnix::testsupport
