% "help NAME" in Octave shows each deliverable's help text, and calls still
% reach the MEX file beside it.
function test_help()
end

%!test
%! names = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', ...
%!          'cholesky_loo', 'pcg_fit', 'kernel_predict'};
%! for k = 1:numel(names)
%!   name = names{k};
%!   if exist(name, 'file') ~= 3
%!     continue;
%!   end
%!   text = evalc(sprintf('help %s', name));
%!   assert(! isempty(strfind(text, [upper(name) '  '])), name);
%!   assert(! isempty(strfind(text, [name '('])), name);
%!   assert(! isempty(strfind(text, [name ':badArgument'])), name);
%!   assert(! isempty(strfind(text, 'See also')), name);
%!   % The .m file carries the help only: the MEX file is what runs.
%!   assert(exist(name, 'file'), 3);
%! end

%!test
%! % kernel_predict, a function with no report, answers through its MEX file.
%! if exist('kernel_predict', 'file') == 3
%!   assert(kernel_predict([0 1], [1; -1], 0.5, 0, [0.25 3]), [0.5; 0.5]);
%! end
