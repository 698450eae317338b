% Every kind of call (call_kind_table.m) to every deliverable in Octave:
% each returns outputs of the documented sizes or raises the documented
% error; the session goes on and a valid call afterwards gives the bits it
% gave before.
function test_call_kinds()
end

%!test
%! for D = deliverable_table()
%!   f = str2func(D.name);
%!   before = cell(1, D.max_outputs);
%!   evalc('[before{:}] = f(D.valid{:});');
%!   cases = call_kind_table(D);
%!   for c = 1:rows(cases)
%!     [what, args, nout, reason, word] = cases{c, :};
%!     out = cell(1, nout);
%!     try
%!       if nout == 0
%!         evalc('f(args{:});');
%!       else
%!         evalc('[out{:}] = f(args{:});');
%!       end
%!       raised = '';
%!     catch err
%!       raised = err.identifier;
%!       assert(! isempty(strfind(err.message, word)), '%s: %s', what, err.message);
%!     end
%!     expected = '';
%!     if ! isempty(reason)
%!       expected = [D.name ':' reason];
%!     end
%!     assert(strcmp(raised, expected), '%s: raised "%s", expected "%s"', what, raised, expected);
%!     if isempty(raised) && nout > 0
%!       n = columns(args{1});
%!       if ! D.trainer
%!         n = columns(args{5});
%!       end
%!       assert(isequal(size(out{1}), [n, 1]), what);
%!       assert(all(cellfun(@(o) isa(o, 'double') && isreal(o), out)), what);
%!       for k = 2:nout
%!         if any(k == D.per_pattern)
%!           assert(isequal(size(out{k}), [n, 1]), '%s: output %d', what, k);
%!         else
%!           assert(isequal(size(out{k}), [1, 1]), '%s: output %d', what, k);
%!         end
%!       end
%!     end
%!   end
%!   after = cell(1, D.max_outputs);
%!   evalc('[after{:}] = f(D.valid{:});');
%!   for k = setdiff(1:D.max_outputs, D.elapsed)
%!     assert(isequal(num2hex(after{k}), num2hex(before{k})), D.name);
%!   end
%! end
