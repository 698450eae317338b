% Runs every test file of this folder against the MEX files in mexdir.
% Usage: octave-cli --eval "mexdir='...'; testdir='...'; run_octave_tests"
addpath(mexdir);
here = testdir;
addpath(here);
files = dir(fullfile(here, 'test_*.m'));
failed = 0;
total = 0;
for k = 1:numel(files)
  [~, name] = fileparts(files(k).name);
  [passed, count] = test(name, 'quiet', stdout);
  printf('%s: %d of %d passed\n', name, passed, count);
  failed += count - passed;
  total += count;
end
printf('%d passed, %d failed\n', total - failed, failed);
if failed > 0
  error('octave_tests:failed', '%d Octave test blocks failed', failed);
end
