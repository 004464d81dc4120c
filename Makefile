# The two everyday commands:
#   make run   set up (packages, build, local MariaDB) and run the server
#   make test  set up and run every test
.PHONY: run test test-sanitize build clean bench

build:
	bash scripts/build.sh

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

# The whole suite built with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
test-sanitize:
	TILVAR_SANITIZE=1 bash scripts/test.sh

bench:
	bash bench/run.sh

clean:
	rm -rf build
