#include <cstdio>
int main() { std::puts("kinetra-sim: not built yet"); return 1; }
