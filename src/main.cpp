#include "platform/log/log.h"

int main(int argc, char** argv) {
  platform::log::printf("tilvar starting");
  return 0;
}
