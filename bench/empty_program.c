/* The floor of start-up: a program that does nothing. The benchmark compares
   a driver run that reads nothing (titre) against it, built the same way
   (static on Linux, by the same mingw-w64 compiler for Windows). */
int main(void) { return 0; }
