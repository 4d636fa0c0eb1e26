#pragma once
// A provider double started once and kept for the whole test program, so that no adaptor
// made from it outlives it; tests take fresh roots or folders in it.
namespace vm::test {

template <class Double>
Double& running_double() {
  static Double* d = [] {
    auto* fresh = new Double();
    fresh->start();
    return fresh;
  }();
  return *d;
}

}  // namespace vm::test
