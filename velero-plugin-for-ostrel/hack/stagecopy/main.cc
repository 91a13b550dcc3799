#include <iostream>

int main() {
  std::cout << "usage: stagecopy <source> <destination>\n";
  return 1;
}
