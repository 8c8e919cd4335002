// Shared fixtures of the tests, benchmarks and examples.
#pragma once
