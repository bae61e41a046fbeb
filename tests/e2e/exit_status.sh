#!/usr/bin/env bash
# Starts the client ($TAVRIN_REAL_BINARY) with the given arguments and
# writes its exit status to $TAVRIN_EXIT_FILE when it ends.
"$TAVRIN_REAL_BINARY" "$@"
echo $? >"$TAVRIN_EXIT_FILE"
