% A long session in one Octave process: 10,000 calls, every deliverable in
% turn, valid calls alternating with the kinds of call_kind_table.m, good
% and bad.  The valid calls train on 200 patterns with a full cache (some
% 0.3 MB of scratch arrays a call), so that a leak of even one scratch array
% a call would add over 3 MB.  Resident memory (VmRSS) is sampled every 250
% calls; after the first 1,000 it must not grow by more than 1 MB in all,
% and every valid call must give the bits of the first.
% Usage: octave-cli --eval "mexdir='...'; octdir='...'; run('long_session.m')"
addpath(mexdir);
addpath(octdir);

function kb = resident_kb()
  status = fileread('/proc/self/status');
  kb = str2double(regexp(status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end

total = 10000;
warm_up = 1000;
limit_kb = 1024;
D = deliverable_table();
kinds = arrayfun(@call_kind_table, D, 'UniformOutput', false);
[X, y] = fixed_problem(200, 3);
X = X + (0:199) / 256;  % distinct patterns
for k = 1:numel(D)
  if D(k).trainer
    budget = 4 * 200 * 200;
    if D(k).direct  % cholesky_fit's budget holds its matrix and factor
      budget = 8 * (200^2 + 6 * 200 + 2 * 128 * 96 * ceil(200 / 96));
    end
    if ! isempty(D(k).per_pattern)  % cholesky_loo's scratch grows with the threads
      budget = Inf;
    end
    D(k).valid = {X, y, 0.5, 0.25, 1e-6, budget};
  else
    D(k).valid = {X, (mod(0:199, 5)' - 2) / 3, 0.375, 0.5, X(:, end:-1:1)};
  end
end
reference = cell(1, numel(D));
samples = zeros(0, 2);
mismatches = 0;
raised = 0;
tic;
for call = 1:total
  k = mod(call - 1, numel(D)) + 1;
  f = str2func(D(k).name);
  if mod(call, 2) == 1
    % The valid call, all outputs; the bits must not change.
    out = cell(1, D(k).max_outputs);
    evalc('[out{:}] = f(D(k).valid{:});');
    if D(k).elapsed > 0
      out{D(k).elapsed} = [];  % elapsed_seconds
    end
    bits = cellfun(@num2hex, out, 'UniformOutput', false);
    if isempty(reference{k})
      reference{k} = bits;
    elseif ! isequal(bits, reference{k})
      mismatches += 1;
    end
  else
    cases = kinds{k};
    [~, args, nout] = cases{mod(floor(call / 8), rows(cases)) + 1, 1:3};
    out = cell(1, nout);
    try
      if nout == 0
        evalc('f(args{:});');
      else
        evalc('[out{:}] = f(args{:});');
      end
    catch
      raised += 1;
    end
  end
  if mod(call, 250) == 0
    samples(end+1, :) = [call, resident_kb()];
  end
end
seconds = toc;

after = samples(samples(:, 1) >= warm_up, 2);
growth = max(after) - after(1);
printf('%d calls in %.1f s (%d raised errors), %d valid calls differing from the first\n', ...
       total, seconds, raised, mismatches);
printf('VmRSS: %d kB at call %d, %d kB at most after it, %d kB at the end: growth %d kB (limit %d kB)\n', ...
       after(1), warm_up, max(after), after(end), growth, limit_kb);
printf('samples (call kB):'); printf(' %d:%d', samples'); printf('\n');
if mismatches > 0 || growth > limit_kb
  error('long_session:failed', 'memory grew by %d kB or %d valid calls changed their bits', growth, mismatches);
end
