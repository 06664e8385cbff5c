"""Stands in for the app: the parent of the process it starts, which a test can kill."""

import subprocess
import sys

sys.exit(subprocess.call(sys.argv[1:]))
