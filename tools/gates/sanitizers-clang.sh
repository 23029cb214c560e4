#!/usr/bin/env bash
# The sanitizer gate with clang's AddressSanitizer and UndefinedBehaviorSanitizer
# (clang++ 14, its runtime preloaded into R), beside the gcc build.
exec bash "$(dirname "$0")/sanitizers.sh" clang
