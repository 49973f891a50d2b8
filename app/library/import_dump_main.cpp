// A stand-alone front for the import dump, for trying the readers on files by hand.
#include <iostream>

#include "import_dump.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ov-import-dump FILE\n";
    return 2;
  }
  return ov::runImportDump(argv[1], std::cout);
}
