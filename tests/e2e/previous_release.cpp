// The context of an earlier release of the program, for the update test: it reports
// 0.1.0, asks the update test's loopback host for its manifest and trusts the key made
// for that test. Linked into `lodera_previous` ahead of the core library, it stands in
// for the core's own context, which the linker then never takes from the archive.

#include "update_key.inc"

#include "appconfig/context.cpp"
