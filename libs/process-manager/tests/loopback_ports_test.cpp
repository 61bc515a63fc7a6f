#include <gtest/gtest.h>

#include "taluvo/process_manager/network_jail.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace pm = taluvo::process_manager;

TEST(LoopbackPorts, OnlyAddressesThatReachThisMachine) {
  const std::vector<pm::EnvVar> env = {
      {"A", "http://127.0.0.1:8001/v1"},
      {"B", "http://localhost:8002"},
      {"C", "http://[::1]:8003/"},
      {"D", "http://127.0.0.1.evil.com:8004/"},
      {"E", "http://localhost:.attacker.example"},
      {"F", "https://api:example.com/v9/"},
      {"G", "http://127.1:8005"},
      {"H", "http://127.0.0.1:9000/"},  // the agent's own port
      {"I", "not a url"},
  };
  EXPECT_EQ(pm::loopback_ports_in(env, 9000), (std::vector<std::uint16_t>{8001, 8002, 8003, 8005}));
}
