// Shows the sample dialog on the text host, reading from standard input, and reports what the
// dialog was left with. The password is never printed: only whether it is the one the test
// gave in SAMPLE_EXPECTED_PASSWORD.
#include "platform/ui/sample_dialog.h"
#include "platform/ui/text_host.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

int main() {
  auto host = std::make_shared<TextUiHost>(STDIN_FILENO, std::cout);
  ScopedUiHost scoped(host);
  sample::SampleDialog dialog;
  INT_PTR result = dialog.DoModal();
  const char* expected = std::getenv("SAMPLE_EXPECTED_PASSWORD");
  std::cout << "result " << result << "\n"
            << "server " << dialog.server << "\n"
            << (expected && dialog.password == expected ? "password matches" : "password differs") << "\n"
            << "interactive " << host->Interactive() << " failed " << host->Failed() << std::endl;
  return host->Failed() ? 1 : 0;
}
