// A C++ program that does nothing, built like the program: what starting
// and ending a process costs on this machine before any work.
int main() { return 0; }
