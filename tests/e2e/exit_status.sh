#!/usr/bin/env bash
# Starts the client ($TAVRIN_REAL_BINARY) with the given arguments and
# writes its exit status to $TAVRIN_EXIT_FILE when it ends. The file appears
# whole (written beside it, then renamed), so a reader that sees it reads the
# status.
"$TAVRIN_REAL_BINARY" "$@"
echo $? >"$TAVRIN_EXIT_FILE.part"
mv -f "$TAVRIN_EXIT_FILE.part" "$TAVRIN_EXIT_FILE"
