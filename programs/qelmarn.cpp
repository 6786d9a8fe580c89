// Qelmarn: the sysop's browser of the BBS file database.
#include <cstdio>

#include "app/program.h"

int main(int argc, char** argv) { return qelmarn::app::ProgramMain(argc, argv, stdout); }
