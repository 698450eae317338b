% "help NAME" shows each MEX file's help text, installed beside it, and a
% call still reaches the MEX file.

%!test
%! for name = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', ...
%!         'cholesky_loo', 'pcg_fit', 'kernel_predict'}
%!   text = evalc(sprintf('help %s', name{1}));
%!   assert(! isempty(strfind(text, [upper(name{1}) '  '])), name{1});
%!   assert(! isempty(strfind(text, [name{1} ':badArgument'])), name{1});
%!   assert(exist(name{1}, 'file'), 3);
%!   [folder, ~, extension] = fileparts(which(name{1}));
%!   assert(extension, '.mex');
%!   assert(exist(fullfile(folder, [name{1} '.m']), 'file'), 2);
%! end
