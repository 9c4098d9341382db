// Parse-and-render cost of typical configuration strings.
#include <benchmark/benchmark.h>

#include <string>

#include "nextboot/v1.h"

namespace {

// Holds the keys that the templates below look up: the kernel parameters, `release` and the two
// files.
nextboot::Config makeConfig() {
  nextboot::Config c;
  c.Kargs = {
      {"zelvo.server", "10.0.0.1"}, {"zelvo.mac", "52:54:00:12:34:56"}, {"console", "ttyS0"}};
  c.V1 = std::make_unique<nextboot::V1>();
  c.V1->Vars = {{"release", "2026.12"}, {"disk", "/dev/sda"}};
  c.V1->Files = {{"kernel", nextboot::FileSpec{{"url", "http://x/k"}, {"name", "/tmp/kernel123"}}},
                 {"initrd", nextboot::FileSpec{{"url", "http://x/i"}, {"name", "/tmp/initrd456"}}}};
  return c;
}

// The configuration is built once, outside the timed loop, so an iteration costs only the
// evaluation of `text`. An error marks the benchmark as skipped, though the current iteration
// still runs to its end.
void render(benchmark::State& state, const char* text, nextboot::TemplateScope scope) {
  nextboot::Config c = makeConfig();
  std::string out;
  for (auto _ : state) {
    nextboot::Error err = c.evaluateAsTemplate(text, scope, &out);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_UrlTemplate(benchmark::State& state) {
  render(
      state,
      "http://{{kargs \"zelvo.server\"}}/boot/{{.vars.release}}/{{kargs \"zelvo.mac\"}}/initrd.img",
      1);
}
// The range body is written once per file, as in " --file=kernel:/tmp/kernel123".
void BM_RangeCommand(benchmark::State& state) {
  render(state,
         "kexec -l {{.files.kernel.name}}{{range $k, $v := .files}} "
         "--file={{$k}}:{{$v.name}}{{end}} --append=\"console={{kargs \"console\"}}\"",
         3);
}
// The text that BM_UrlTemplate renders to, but without any template action, as a baseline for it.
void BM_PlainString(benchmark::State& state) {
  render(state, "http://10.0.0.1/boot/2026.12/52:54:00:12:34:56/initrd.img", 3);
}

BENCHMARK(BM_UrlTemplate);
BENCHMARK(BM_RangeCommand);
BENCHMARK(BM_PlainString);

}  // namespace

BENCHMARK_MAIN();
