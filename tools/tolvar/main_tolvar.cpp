// Stand-in for the engine's command-line tool: answers the version probe.
// "--version --json" prints compact JSON ({"name":"tolvar","version":"..."}
// without blanks), the form in which the hub looks for "version":" and takes
// the text up to the next double quote.
#include <stdio.h>
#include <string.h>

static const char *k_version = "1.3.0";

int main(int argc, char **argv) {
    bool version = false, json = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) version = true;
        else if (strcmp(argv[i], "--json") == 0) json = true;
        else {
            fprintf(stderr, "tolvar: unknown option '%s'\n", argv[i]);
            return 2;
        }
    }
    if (!version) {
        fprintf(stderr, "tolvar: only --version [--json] is supported by this stand-in\n");
        return 2;
    }
    if (json) printf("{\"name\":\"tolvar\",\"version\":\"%s\"}\n", k_version);
    else printf("tolvar %s\n", k_version);
    return 0;
}
