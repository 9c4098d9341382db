// Cost of writing values out: the configuration as indented JSON (the
// report's debug.config), the default text form (a list variable joined,
// a command word) and the literal form (an unsupported variable's error),
// for a typical record and for values nested as deep as the reader takes.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "nextboot/evaluate/evaluate.h"
#include "nextboot/template/text_form.h"
#include "nextboot/v1.h"

namespace {

using nextboot::List;
using nextboot::Map;
using nextboot::Value;

// Values are put together one by one: from braced lists g++ 12 at -O3
// warns falsely of bounds.
template <typename... T>
Value list(T&&... items) {
  List l;
  l.reserve(sizeof...(items));
  (l.emplace_back(std::forward<T>(items)), ...);
  return l;
}

// Every kind of value, a few levels deep, as a document's vars hold them.
Value mixed() {
  List disks;
  for (int i = 0; i < 8; ++i) {
    Map disk;
    disk.emplace("device", "/dev/sd" + std::string(1, static_cast<char>('a' + i)));
    disk.emplace("size", 480103981056.0 + i);
    disk.emplace("rotational", i % 2 == 0);
    disk.emplace("model", Value());
    disk.emplace("partitions", list(1, 2, "swap", 0.25));
    disks.emplace_back(std::move(disk));
  }
  Map m;
  m.emplace("disks", std::move(disks));
  m.emplace("flags", list("-v", 3, true, "quiet <x> & \"y\""));
  m.emplace("release", "2026.12");
  return m;
}

nextboot::Config record() {
  nextboot::Config c;
  c.Kargs = {{"zelvo.server", "10.0.0.1"},
             {"zelvo.mac", "52:54:00:12:34:56"},
             {"console", "ttyS0"},
             {"zelvo.stage2", "http://10.0.0.1/action"},
             {"zelvo.report", "http://10.0.0.1/report"}};
  c.V1 = std::make_unique<nextboot::V1>();
  c.V1->Vars = {{"machine", mixed()}, {"disk", "/dev/sda"}, {"count", 12}};
  c.V1->Files = {{"kernel", nextboot::FileSpec{{"url", "http://x/k"}, {"name", "/tmp/kernel123"}}},
                 {"initrd", nextboot::FileSpec{{"url", "http://x/i"}, {"name", "/tmp/initrd456"}}}};
  c.V1->Env = {{"KERNEL", "/tmp/kernel123"}, {"LANG", "C"}};
  for (int i = 0; i < 20; ++i) {
    c.V1->Commands.push_back(list("install-kernel", "-v", "/tmp/kernel123", "/dev/sda", i));
  }
  return c;
}

// Lists in lists, built without copies.
Value deep(int levels) {
  Value v = list(1);
  for (int i = 1; i < levels; ++i) {
    List l;
    l.push_back(std::move(v));
    v = Value(std::move(l));
  }
  return v;
}

void BM_ConfigJson(benchmark::State& state) {
  const nextboot::Config c = record();
  for (auto _ : state) {
    std::string s = c.String();
    benchmark::DoNotOptimize(s.data());
  }
}

// Its indentation grows with the square of the depth: 1,000 levels write
// about 4 MB.
void BM_DeepConfigJson(benchmark::State& state) {
  nextboot::Config c = record();
  c.V1->Vars.emplace("deep", deep(1000));
  for (auto _ : state) {
    std::string s = c.String();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_DefaultText(benchmark::State& state) {
  const Value v = mixed();
  for (auto _ : state) {
    std::string s = nextboot::tmpl::defaultText(v);
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_LiteralSyntax(benchmark::State& state) {
  const Value v = mixed();
  for (auto _ : state) {
    std::string s = nextboot::evaluate::literalSyntax(v);
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_DeepDefaultText(benchmark::State& state) {
  const Value v = deep(10000);
  for (auto _ : state) {
    std::string s = nextboot::tmpl::defaultText(v);
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_DeepLiteralSyntax(benchmark::State& state) {
  const Value v = deep(10000);
  for (auto _ : state) {
    std::string s = nextboot::evaluate::literalSyntax(v);
    benchmark::DoNotOptimize(s.data());
  }
}

BENCHMARK(BM_ConfigJson);
BENCHMARK(BM_DeepConfigJson);
BENCHMARK(BM_DefaultText);
BENCHMARK(BM_LiteralSyntax);
BENCHMARK(BM_DeepDefaultText);
BENCHMARK(BM_DeepLiteralSyntax);

}  // namespace

BENCHMARK_MAIN();
