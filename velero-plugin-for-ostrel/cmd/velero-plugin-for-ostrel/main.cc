#include <iostream>

int main() {
  std::cerr << "This binary is a plugin. These are not meant to be executed directly.\n";
  return 1;
}
