// A Modbus RTU device on libmodbus at the end of a serial line (a pseudo-terminal), unit 1: coils
// and registers 0 to 199 start at 0 and at 100 + their number. libmodbus frames each request by
// its function code and checks its CRC, as serial devices do. "ready" is printed once the line is
// open; every request it carries out is printed as "request function F", and every coil or
// register that then differs from before as "changed coil|register N = V".
//
//     vt_modbus_rtu_device LINE
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vt_modbus_rtu_device LINE\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
  modbus_mapping_t* map = modbus_mapping_new(200, 200, 200, 200);
  if (!ctx || !map || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "cannot open the line: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    map->tab_registers[i] = static_cast<std::uint16_t>(100 + i);
    map->tab_input_registers[i] = static_cast<std::uint16_t>(100 + i);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    const std::vector<std::uint8_t> coils(map->tab_bits, map->tab_bits + 200);
    const std::vector<std::uint16_t> registers(map->tab_registers, map->tab_registers + 200);
    const int n = modbus_receive(ctx, query);
    if (n <= 0) continue;  // a bad CRC, a time-out between bytes, another unit
    std::printf("request function %d\n", query[1]);
    modbus_reply(ctx, query, n, map);
    for (int i = 0; i < 200; ++i) {
      if (map->tab_bits[i] != coils[i]) std::printf("changed coil %d = %d\n", i, map->tab_bits[i]);
      if (map->tab_registers[i] != registers[i]) std::printf("changed register %d = %d\n", i, map->tab_registers[i]);
    }
    std::fflush(stdout);
  }
}
