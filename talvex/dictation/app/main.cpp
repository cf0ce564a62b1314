// The dictation application's entry point.

#include "talvex/dictation/app/dictation_main.h"

int main(int argc, char** argv) { return talvex::runDictationApplication(argc, argv); }
