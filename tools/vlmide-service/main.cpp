#include "service.h"

int main(int argc, char** argv) { return serviceProgramMain(argc, argv, nullptr); }
