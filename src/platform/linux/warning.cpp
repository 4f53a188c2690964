#include "platform/warning.hpp"

#include <unistd.h>

#include <string>

#include "platform/file_io.hpp"

namespace kw::platform {

void write_warning(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  (void)write_all(STDERR_FILENO, whole);  // a standard error that takes nothing leaves nowhere to tell it
}

}  // namespace kw::platform
