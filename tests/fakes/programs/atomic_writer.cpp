// Saves one file through the program's atomic write again and again until it is killed, so a
// test can stop or kill a writer in the middle of a save:
//   atomic_writer <file> <bytes per save>
#include <cstdlib>
#include <string>

#include "platform/files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const std::string content(std::strtoul(argv[2], nullptr, 10), 'x');
    for (;;) {
        qm::platform::write_file_atomically(argv[1], content);
    }
}
