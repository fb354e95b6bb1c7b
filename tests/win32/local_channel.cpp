// The local meeting point, run against the named-pipe backend.
#include "unit/local_channel.cpp"
