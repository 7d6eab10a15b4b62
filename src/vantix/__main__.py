from vantix.cli import main

raise SystemExit(main())
