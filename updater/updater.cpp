// Entry of the update program.
int main() { return 0; }
