"""`python -m tests.service`: run the local service until interrupted (prints its base address)."""

from .server import main

main()
