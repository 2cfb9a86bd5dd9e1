// Placeholder entry until the service's start sequence lands: behaves as the service does
// when it is not started by the service manager.
int main() { return 0; }
