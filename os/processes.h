#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace brindlex::os {

// A process of the system, held open, which keeps its id from being reused. Closed when
// destroyed. One thread at a time.
class Process {
 public:
  virtual ~Process() = default;

  // Whether the process has ended within `timeout`; false also when that cannot be found out.
  virtual bool Gone(Duration timeout) = 0;

  // Ends the process at once, with exit code 1.
  virtual Result<> Terminate() = 0;
};

// Opens a process to wait for its end and to end it.
Result<std::unique_ptr<Process>> OpenProcess(uint32_t id);

struct ProcessEntry {
  uint32_t id = 0;
  std::string image;  // the file name of its program, without a folder
};

// The processes that run now. Those whose program cannot be read are listed with an empty image.
Result<std::vector<ProcessEntry>> ListProcesses();

uint32_t CurrentProcessId();

// The full path of the running program.
Result<std::string> ExecutablePath();

// The words of the program's command line after its name, in UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// Whether two file names of programs are the same, as the system compares them: without regard to
// case on Windows, byte for byte on Linux.
bool SameImage(std::string_view a, std::string_view b);

// Gives back to the system the memory that the program has freed but its allocator still holds,
// as after a connection and its many buffers are gone.
void ReturnFreeMemory();

// Sets the allocator up for a program that runs for weeks and starts threads by the dozen with
// each connection: what they free can go back to the system, rather than each thread's heap
// keeping the most it ever held. First thing in the program, before any other thread starts.
void KeepHeapsSmall();

}  // namespace brindlex::os
