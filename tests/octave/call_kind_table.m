% cases = call_kind_table(D)  Every kind of call to deliverable D (a row of
% deliverable_table()), good or bad, built from its valid argument list:
% each argument missing, of another class, complex, sparse, empty or of
% another shape; each setting NaN, infinite, negative, zero, subnormal or
% huge; 0 to 7 outputs; 0, 1 or 2 patterns.  Each row holds the name of the
% kind, the arguments, the number of outputs, the reason of the documented
% error ('' when the call returns) and a word its message contains.
%
% The kinds are the cross product of what each argument is for (its role)
% and what is done to it, the same table as tests/reliability/call_kinds.h
% for our own host.  bad_call_table.m holds the trainers' refused calls
% with the messages they give.
function cases = call_kind_table(D)
  good = D.valid;
  cases = cell(0, 5);
  add = @(cases, what, args, nout, reason, word) [cases; {[D.name ': ' what], args, nout, reason, word}];
  inputs = numel(good);
  for k = 1:inputs
    cases = add(cases, [D.arguments{k, 1} ' missing'], good(1:k-1), 1, 'wrongInputCount', 'inputs');
  end
  cases = add(cases, 'one input too many', [good, {1}], 1, 'wrongInputCount', 'inputs');
  for nout = 0:7
    reason = '';
    if nout > D.max_outputs
      reason = 'tooManyOutputs';
    end
    cases = add(cases, sprintf('nargout %d', nout), good, nout, reason, 'output');
  end

  scalar = @(role) any(strcmp(role, {'scale', 'tolerance', 'budget', 'any'}));
  filled = @(v, value) value * ones(size(v));
  % name, make, accepted(role), applies(role)
  never = @(role) false;
  always = @(role) true;
  variants = {
    'char',       @(v) 'abc',                      never,  always
    'cell',       @(v) {v},                        never,  always
    'logical',    @(v) true(size(v)),              never,  always
    'int32',      @(v) int32(ones(size(v))),       scalar, always
    'single',     @(v) single(v),                  scalar, always
    'complex',    @(v) v + 1i,                     never,  always
    'sparse',     @(v) sparse(v),                  never,  always
    'empty',      @(v) [],                         never,  always
    '3-D',        @(v) cat(3, v, v),               @(role) strcmp(role, 'targets'), always
    'transposed', @(v) v.',                        always, @(role) any(strcmp(role, {'targets', 'coefficients'}))
    '1x2',        @(v) [v, 1],                     never,  scalar
    'NaN',        @(v) filled(v, NaN),             @(role) ! scalar(role) || strcmp(role, 'any'), always
    '+Inf',       @(v) filled(v, Inf),             @(role) ! scalar(role) || any(strcmp(role, {'tolerance', 'budget', 'any'})), always
    '-Inf',       @(v) filled(v, -Inf),            @(role) ! scalar(role) || strcmp(role, 'any'), always
    'negative',   @(v) filled(v, -1),              @(role) ! scalar(role) || strcmp(role, 'any'), always
    'zero',       @(v) filled(v, 0),               @(role) ! strcmp(role, 'tolerance') || D.tol_may_be_zero, always
    '-0',         @(v) filled(v, -0),              @(role) ! strcmp(role, 'tolerance') || D.tol_may_be_zero, always
    'subnormal',  @(v) filled(v, 2^-1074),         always, always
    'huge',       @(v) filled(v, 1e300),           always, always
  };
  for k = 1:inputs
    [name, role] = D.arguments{k, :};
    for v = 1:rows(variants)
      [variant, make, accepted, applies] = variants{v, :};
      if ! applies(role) || runs_long(D, name, variant)
        continue;
      end
      args = good;
      args{k} = make(good{k});
      reason = 'badArgument';
      word = name;
      if accepted(role)
        reason = '';
        % A budget that cannot hold cholesky_fit's matrix is refused, and
        % its factor stops at a pivot that patterns with squared norms not
        % finite make NaN.
        if strcmp(role, 'budget') && double(args{k}) < D.min_budget
          reason = 'budgetTooSmall';
        elseif D.direct && strcmp(role, 'patterns') && ! all(isfinite(sum(args{k} .^ 2, 1)))
          reason = 'notPositiveDefinite';
          word = 'pivot';
        elseif D.direct && strcmp(name, 'ridge') && any(strcmp(variant, {'zero', '-0', 'subnormal'}))
          % Patterns 1 and 12 coincide: without a ridge that counts, the
          % pivot of pattern 12 is 0.
          reason = 'notPositiveDefinite';
          word = 'pivot';
        end
      end
      cases = add(cases, [name ' ' variant], args, 1, reason, word);
    end
  end

  X = good{1};
  for n = 0:2
    args = good;
    args{1} = X(:, 1:n);
    if ! D.trainer
      args{2} = good{2}(1:n);
    end
    reason = '';
    if n < D.min_patterns
      reason = 'badArgument';
    end
    cases = add(cases, sprintf('n = %d', n), args, 1, reason, 'X');
  end
  second = D.arguments{2, 1};
  cases = add(cases, [second ' one value short'], with(good, 2, good{2}(1:end-1)), 1, 'badArgument', second);
  reason = 'badArgument';
  if D.trainer
    reason = '';
  end
  cases = add(cases, [second ' one value long'], with(good, 2, [good{2}; 0.5]), 1, reason, second);
  args = with(good, 1, zeros(0, columns(X)));
  if ! D.trainer
    args{5} = zeros(0, 3);
  end
  cases = add(cases, 'd = 0', args, 1, '', 'X');
  args = with(good, 1, reshape(X, columns(X), rows(X)));
  if ! D.trainer
    args{2} = [1; -1];
  end
  cases = add(cases, 'X transposed', args, 1, reason, 'Z');
  if ! D.trainer
    cases = add(cases, 'Z without columns', with(good, 5, zeros(rows(X), 0)), 1, '', 'Z');
  end
end

function args = with(args, k, value)
  args{k} = value;
end

% Settings that a call accepts but that may take minutes, left out: the pair
% trainers iterate to their limit of 2^30 - 1 when tol is subnormal, and when
% ridge is 0 or subnormal on the valid problem, whose patterns 1 and 12
% coincide with different targets.
function long = runs_long(D, name, variant)
  long = D.trainer && D.min_patterns == 1 && ...
         ((strcmp(name, 'tol') && strcmp(variant, 'subnormal')) || ...
          (strcmp(name, 'ridge') && any(strcmp(variant, {'zero', '-0', 'subnormal'}))));
end
