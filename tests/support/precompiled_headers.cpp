// Compiles the test programs' precompiled headers, which every test program
// of its kind takes (tests/CMakeLists.txt): this program itself does nothing.
int main() { return 0; }
