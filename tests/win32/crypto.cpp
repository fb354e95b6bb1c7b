// The unit tests of the cryptographic primitives, run against the CNG backend.
#include "unit/crypto.cpp"
