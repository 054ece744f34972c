# The application package: one message whose root is `Application`.
# Ordinals are the layout: data fields are numbered in the order of their bit positions and
# pointer fields in the order of their pointer indices, so the compiled layout is fixed.
@0xad839b26fd9eea1c;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zel::package::schema");

using Profile = import "profile.capnp";

struct Application {
  formatVersion @0 :UInt32;          # header word 1, must be 5
  tileMemoryBase @1 :UInt32;         # header word 2, must be 0x4C000
  tileMemorySize @2 :UInt32;         # header word 3, must be 0x9C000
  compilerVersion @3 :Text;
  target @4 :Text;                   # must be "zel21"
  tiles @5 :List(TileImage);
  inputs @6 :List(Binding);
  outputs @7 :List(Binding);
  weights @8 :List(Binding);
  hostExchange @9 :HostExchange;
  entryPoints @10 :List(EntryPoint);
  deviceConfigWrites @11 :List(DeviceConfigWrite);
  profileTiles @12 :List(TileProfilePlan);
  debugSymbols @13 :List(DebugSymbol);
  debugRegions @14 :List(DebugRegion);
}

struct TileImage {
  physicalTile @0 :UInt32;
  opaque1 @1 :UInt32;
  opaque2 @2 :UInt32;
  opaque3 @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  opaque2 @2 :UInt32;
  data @3 :Data;
}

struct Binding {
  name @0 :Text;
  opaqueText @1 :Text;
  opaqueWords @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  tile @0 :UInt32;
  address @1 :UInt32;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  pageTable @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  id @0 :UInt32;                     # bits 32-63 stay unused
  size @1 :UInt64;
}

struct HostCall {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  invocations @3 :UInt32 = 1;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice {
  page @0 :UInt32;                   # bits 32-63 stay unused
  pageOffset @1 :UInt64;
  dataOffset @2 :UInt64;
  length @3 :UInt64;
}

struct EntryPoint {
  name @0 :Text;
  opaque0 @1 :UInt32;
  opaque1 @2 :UInt32;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}

struct DebugSymbol {
  name @0 :Text;
  opaque0 @1 :UInt32;
}

struct DebugRegion {
  name @0 :Text;
  tile @1 :UInt32;                   # 0xFFFFFFFF: bound to no tile
  address @2 :UInt32;
  size @3 :UInt32;
}

struct TileProfilePlan {
  tile @0 :UInt32;
  steps @1 :List(Profile.ProfileStep);
}
