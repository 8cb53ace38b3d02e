// A Modbus TCP device on libmodbus for the device tests: holding and input registers 0 to 199
// hold 100 to 299, and there are 2,000 coils and discrete inputs. libmodbus frames each request by its function code (12 bytes for a read) and takes what
// follows as the next request, as many devices built on it do. Connections are served one after
// another; "ready" is printed once it listens.
//
//     vt_modbus_device PORT
#include <modbus/modbus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vt_modbus_device PORT\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
  modbus_mapping_t* map = modbus_mapping_new(2000, 2000, 200, 200);
  if (!ctx || !map) return 1;
  for (int i = 0; i < 200; ++i) {
    map->tab_registers[i] = static_cast<std::uint16_t>(100 + i);
    map->tab_input_registers[i] = static_cast<std::uint16_t>(100 + i);
  }
  int listener = modbus_tcp_listen(ctx, 4);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int client = modbus_tcp_accept(ctx, &listener);
    if (client < 0) continue;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      int n = modbus_receive(ctx, query);
      if (n < 0) break;
      if (n == 0) continue;  // not for this unit
      std::printf("request function %d\n", query[7]);
      std::fflush(stdout);
      modbus_reply(ctx, query, n, map);
    }
    ::close(client);
  }
}
