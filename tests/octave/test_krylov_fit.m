% krylov_fit beyond the calling form all trainers share: its worked example,
% all-equal targets, and the warning that follows the report when the system
% is not positive definite.
function test_krylov_fit()
end

%!test
%! % Patterns 0 and 1, targets 1 and -1, kernel_scale 1, ridge 0.5: one
%! % iteration solves A = 3 - 2/e, b = 2, with no row stored or the one row.
%! for budget = [0, 4]
%!   [out, printed] = call_trainer('krylov_fit', 6, [0 1], [1; -1], 1, 0.5, 1e-12, budget);
%!   assert(num2hex(out{1}), ['3fec43fa7da3a856'; 'bfec43fa7da3a856']);
%!   assert(num2hex([out{2}; out{4}; out{5}; out{6}]), ...
%!          ['0000000000000000'; '3ff0000000000000'; '0000000000000000'; '3fec43fa7da3a856']);
%!   assert(printed, report_text(1, out{6}, out{3}));
%! end

%!test
%! % b = 0: the loop ends before dividing 0 by 0, at alpha = 0.
%! out = call_trainer('krylov_fit', 6, [0 1 2.5], [0.75; 0.75; 0.75], 1, 0.5, 0, 0);
%! assert([out{1}; out{2}; out{4}; out{6}], [0; 0; 0; 0.75; 0; 0]);

%!test
%! % ridge 0 and the same pattern twice: A = 0.  The call warns after its
%! % report and returns the iterate it started from.
%! lastwarn('');
%! [out, printed] = call_trainer('krylov_fit', 6, [1 1], [1; -1], 1, 0, 1e-6, 0);
%! [msg, id] = lastwarn();
%! assert(id, 'krylov_fit:notPositiveDefinite');
%! assert(! isempty(strfind(msg, 'not positive definite')));
%! assert([out{1}; out{2}; out{4}; out{6}], [0; 0; -1; 1; 0]);
%! report = report_text(1, 0, out{3});
%! assert(strncmp(printed, report, numel(report)));
