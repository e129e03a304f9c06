// A target program with a dynamically initialised global, which the runtime never runs.
int seed(int x);
int global = seed(3);
int seed(int x) {
    return x + 1;
}
int main() {
    return global;
}
