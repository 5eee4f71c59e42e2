// Reads Prometheus text exposition output back through an independent parser
// (python3's prometheus_client, Debian package python3-prometheus-client).
#pragma once

#include <stdio.h>

#include <fstream>
#include <string>

namespace omra::test_util {

// One line per sample: "<type> <name> [(label, value), ...] <value as float>",
// e.g. "counter omra_agent_samples_posted_total [('index', '3')] 998.0"; or
// "parser failed: <message>" when the text does not parse. `scratch_dir` holds
// a temporary copy of the text.
inline std::string ParsePrometheusText(const std::string& scratch_dir, const std::string& text) {
  const std::string path = scratch_dir + "/metrics.txt";
  std::ofstream(path) << text;
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "for f in parse(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    print(f.type, s.name, sorted(s.labels.items()), s.value)' " +
      path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "parser failed: cannot start python3";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  const int status = ::pclose(p);
  return status == 0 ? out : "parser failed: " + out;
}

}  // namespace omra::test_util
