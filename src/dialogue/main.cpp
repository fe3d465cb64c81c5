/*
 * Hands the command line to RunUpdate, which never returns here.
 */
#include "dialogue/dialogue.h"

int main(int argc, char** argv) { quendal::RunUpdate(argc, argv); }
