/* main's result becomes the exit status through exit: the first argument, or 1. */
int main(int argc, char **argv) {
    if (argc < 2) {
        return 1;
    }
    int status = 0;
    for (const char *p = argv[1]; *p >= '0' && *p <= '9'; ++p) {
        status = status * 10 + (*p - '0');
    }
    return status;
}
