// The real PrusaSlicer, where Debian's package is installed: a 20 mm cube sliced through the
// start command with default settings. Never required: skipped without /usr/bin/prusa-slicer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engines/engine_jobs.h"
#include "engines/slicer_jobs.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A binary STL of a cube of `side` millimetres standing on the bed: 12 triangles.
Bytes cube_stl(float side) {
  const float v[8][3] = {{0, 0, 0}, {side, 0, 0}, {side, side, 0}, {0, side, 0},
                         {0, 0, side}, {side, 0, side}, {side, side, side}, {0, side, side}};
  // Counter-clockwise seen from outside.
  const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  Bytes out(80, 0);
  auto put = [&](const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  std::uint32_t count = 12;
  put(&count, 4);
  for (const auto& f : faces) {
    const float normal[3] = {0, 0, 0};  // slicers compute their own
    put(normal, sizeof normal);
    for (int corner : f) put(v[corner], sizeof v[corner]);
    std::uint16_t attr = 0;
    put(&attr, 2);
  }
  return out;
}

TEST(SlicerSmoke, PrusaSlicerSlicesACube) {
  if (!fs::exists("/usr/bin/prusa-slicer")) GTEST_SKIP() << "no /usr/bin/prusa-slicer (Debian's prusa-slicer)";
  vt::testing::ScratchDir dir;
  SlicerStart start;
  start.places = SearchPlaces{};  // no remembered program, no home: the system's places only
  start.temp_root = dir.path();
  start.run.supervisor = VT_JOB_SUPERVISOR;
  shell::Call call;
  call.raw = true;
  call.body = cube_stl(20);
  call.headers["x-vt-engine"] = "%7B%22engine%22%3A%22prusaslicer%22%2C%22settings%22%3A%7B%7D%7D";
  EngineJobs jobs;
  auto started = vt_engine_start(jobs, call, start);
  ASSERT_TRUE(started) << started.error();
  std::uint64_t id = started->json().get<std::uint64_t>();
  auto job = jobs.find_job(id);
  while (job->status().state == JobState::Running) std::this_thread::sleep_for(50ms);
  JobStatus st = job->status();
  std::string log;
  for (const auto& l : st.log) log += l + "\n";
  ASSERT_EQ(st.state, JobState::Done) << st.error << "\n" << log;

  auto result = vt_engine_result(jobs, id);
  ASSERT_TRUE(result) << result.error();
  std::string gcode(result->bytes().begin(), result->bytes().end());
  std::istringstream lines(gcode);
  std::string line;
  int moves = 0;
  std::set<double> heights;
  while (std::getline(lines, line)) {
    if (!line.starts_with("G1 ")) continue;
    ++moves;
    auto z = line.find(" Z");
    if (z != std::string::npos) heights.insert(std::strtod(line.c_str() + z + 2, nullptr));
  }
  EXPECT_GT(moves, 100);
  // Layers 0.2 mm apart above the first.
  int steps = 0;
  for (auto it = heights.begin(); it != heights.end() && std::next(it) != heights.end(); ++it)
    if (std::fabs(*std::next(it) - *it - 0.2) < 1e-6) ++steps;
  EXPECT_GT(steps, 50) << gcode.substr(0, 2000);
}

}  // namespace
}  // namespace vt::engines
