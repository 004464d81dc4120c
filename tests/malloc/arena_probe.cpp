// Prints how many glibc malloc arenas exist after 16 threads, all alive at once, have each
// allocated: glibc gives each such thread an arena of its own unless the process is capped.
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

int main() {
  constexpr int kThreads = 16;
  std::barrier together(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* p = std::malloc(4096);
      together.arrive_and_wait();
      std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr || malloc_info(0, out) != 0) return 2;
  std::fclose(out);
  int arenas = 0;
  std::string_view all(text, size);
  for (auto at = all.find("<heap nr="); at != std::string_view::npos; at = all.find("<heap nr=", at + 1)) ++arenas;
  std::free(text);
  std::printf("%d\n", arenas);
  return 0;
}
