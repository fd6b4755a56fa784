// The yardstick: a C++ program that starts, writes one line and ends.
#include <cstdio>
#include <string>

int main() {
    std::string line = "{\"success\":true}";
    std::puts(line.c_str());
    return 0;
}
