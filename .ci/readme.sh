# SPDX-License-Identifier: GPL-2.0-or-later
# What CI runs of the README is taken out of README.md, so that the two
# cannot drift. Sourced, not run.

# readme_block README TEXT: the lines of the first fenced block after the
# first line that holds TEXT (a marker comment, or a lead sentence).
readme_block() {
  awk -v text="$2" '
    !lead && index($0, text) { lead = 1; next }
    lead && !inside && /^```/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' "$1"
}
