% The Octave side of interrupt_driver.py: long calls for the driver to
% interrupt with SIGINT, then the checks that the session carries on.
% Before each long call it prints "calling <trainer>" and after it "caught
% <identifier>|<message>|<seconds>" or "finished"; at the end "bits <same>",
% "workspace <kept>" and "rss <kB after the first interrupt> <kB at the end>".
% Usage: octave-cli --eval "mexdir='...'; testdir='...'; addpath(testdir); interrupt_session"
addpath(mexdir);
addpath(testdir);
kept = magic(4);

% A problem that takes each trainer minutes at a twentieth of the cache.
n = 6000;
j = 0:n-1;
X = [sin(j * 0.37); cos(j * 1.3); mod(j * 7, 101) / 50; mod(j * 13, 97) / 40];
y = sign(sin(j * 0.11))';
budget = 4 * n * n / 20;

[Xs, ys] = fixed_problem(13, 2);
small = cell(1, 6);
[small{:}] = pairfit_maxgain(Xs, ys, 0.5, 0.25, 1e-6, 4 * 13 * 13);

function interrupted_call(trainer, X, y, budget)
  printf('calling %s\n', trainer);
  fflush(stdout);
  started = tic;
  try
    feval(trainer, X, y, 0.5, 1e-4, 1e-12, budget);
    printf('finished\n');
  catch err
    printf('caught %s|%s|%.3f\n', err.identifier, err.message, toc(started));
  end
  fflush(stdout);
end

function kb = resident_kb()
  status = fileread('/proc/self/status');
  kb = sscanf(regexp(status, 'VmRSS:\s*\d+', 'match', 'once')(7:end), '%d');
end

for trainer = {'pairfit_maxviol', 'krylov_fit', 'pcg_fit', 'pairfit_maxgain'}
  interrupted_call(trainer{1}, X, y, budget);
end
first_rss = resident_kb();
for round = 1:10
  interrupted_call('pairfit_maxgain', X, y, budget);
end
last_rss = resident_kb();

again = cell(1, 6);
[again{:}] = pairfit_maxgain(Xs, ys, 0.5, 0.25, 1e-6, 4 * 13 * 13);
same = isequal(again{1}, small{1}) && isequal(again{2}, small{2}) && ...
       isequal(again{4}, small{4}) && isequal(again{6}, small{6});
printf('bits %d\n', same);
printf('workspace %d\n', isequal(kept, magic(4)));
printf('rss %d %d\n', first_rss, last_rss);
