# Per-tile profile plans carried by an application package. The program stores them unchanged.
@0x842cf4521ff5bd4c;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zel::package::schema");

enum ProfileStepKind {
  kind0 @0;
  kind1 @1;
  kind2 @2;
  kind3 @3;
}

enum ExchangeActivityKind {
  kind0 @0;
  kind1 @1;
  kind2 @2;
}

struct ProfileStep {
  index @0 :UInt32;
  opaque1 @1 :UInt32;
  opaque2 @2 :UInt32;
  kind @3 :ProfileStepKind;          # bits 96-111
  opaque4 @4 :UInt32;                # bits 128-159
  text0 @5 :Text;
  text1 @6 :Text;
  metadata @7 :List(MetadataEntry);
  exchangeActivities @8 :List(ExchangeActivity);
}

struct MetadataEntry {
  key @0 :Text;
  value @1 :Text;
}

struct ExchangeActivity {
  kind @0 :ExchangeActivityKind;
  opaque1 @1 :UInt16;
  opaque2 @2 :UInt32;
  opaque3 @3 :UInt32;
  flag @4 :Bool;
}

# Declared for completeness of the profile module; nothing reads or writes them.
struct Profile {
  tiles @0 :List(CycleSample);
}

struct CycleSample {
  tile @0 :UInt32;
  cycle @1 :UInt64;
}
